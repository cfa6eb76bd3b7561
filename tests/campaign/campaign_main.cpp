// orvex_campaign: the fault campaign as one command.
//   orvex_campaign [--seed N] [--runs N] [--jobs N] [--sizes a,b,c]
//                  [--modes plain,verify,retry,backup,read_flash] [--tool PATH] [--quiet]
// Each drawn fault is run in every mode given (default the first three:
// plain, with -verify, with -verify -retry 3; backup and read_flash run the
// read path, -backup before the download and -read_flash instead of it). Prints one line per run
// and a table per mode at the end; exits 1 when any run broke a promise
// (undetectable corruptions of a plain run are reported, not counted as
// violations, and never as successes; with -verify there must be none).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "campaign/campaign.h"

int main(int argc, char** argv) {
  campaign::Config cfg;
  cfg.tool = ORVEX_FLASH_BIN;
  bool quiet = false;
  cfg.modes = {campaign::Mode::plain, campaign::Mode::verify, campaign::Mode::verify_retry};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      cfg.seed = std::strtoull(value().c_str(), nullptr, 0);
    } else if (a == "--runs") {
      cfg.runs = std::atoi(value().c_str());
    } else if (a == "--jobs") {
      cfg.jobs = std::atoi(value().c_str());
    } else if (a == "--tool") {
      cfg.tool = value();
    } else if (a == "--sizes") {
      cfg.sizes.clear();
      std::string list = value();
      for (char* p = list.data(); *p;) {
        char* end = nullptr;
        cfg.sizes.push_back(std::strtoull(p, &end, 0));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
      }
    } else if (a == "--modes") {
      cfg.modes.clear();
      std::string list = value() + ",";
      for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
        std::string m = list.substr(at, comma - at);
        if (m == "plain") cfg.modes.push_back(campaign::Mode::plain);
        else if (m == "verify") cfg.modes.push_back(campaign::Mode::verify);
        else if (m == "retry") cfg.modes.push_back(campaign::Mode::verify_retry);
        else if (m == "backup") cfg.modes.push_back(campaign::Mode::backup);
        else if (m == "read_flash") cfg.modes.push_back(campaign::Mode::read_flash);
        else if (!m.empty()) {
          std::fprintf(stderr, "unknown mode %s (plain, verify, retry, backup, read_flash)\n", m.c_str());
          return 2;
        }
      }
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr,
                   "usage: orvex_campaign [--seed N] [--runs N] [--jobs N] [--sizes a,b,c] [--modes "
                   "plain,verify,retry,backup,read_flash] "
                   "[--tool PATH] [--quiet]\n");
      return 2;
    }
  }
  if (cfg.sizes.empty() || cfg.runs <= 0 || cfg.modes.empty()) {
    std::fprintf(stderr, "nothing to run\n");
    return 2;
  }
  std::printf("fault campaign: seed %llu, %d runs, tool %s\n", static_cast<unsigned long long>(cfg.seed), cfg.runs,
              cfg.tool.c_str());
  std::fflush(stdout);
  if (!quiet) {
    cfg.on_run = [](const campaign::RunRecord& r) {
      std::printf("%-24s %6.2f s  cpu %5.2f s  exit %3d  %s\n", campaign::outcome_name(r.outcome), r.wall_s, r.cpu_s,
                  r.exit_status, campaign::describe(r.plan).c_str());
      std::fflush(stdout);
    };
  }
  campaign::Result result = campaign::run_campaign(cfg);
  std::printf("\n%s", campaign::format_table(result).c_str());
  int unverified = campaign::unverified_successes(result, campaign::Mode::verify) +
                   campaign::unverified_successes(result, campaign::Mode::verify_retry);
  return result.violations() == 0 && unverified == 0 ? 0 : 1;
}
