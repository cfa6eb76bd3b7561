// The image file to write: its path, set by the entry point from the
// command line, and its loading, shared by the download and the
// verify-only run.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t MAX_IMAGE_SIZE = 0x40000;
constexpr const char* DEFAULT_IMAGE_PATH = "../../../firmware/m2m_aio.bin";

// The image file to download. The entry point sets it from the command
// line; the image layer only reads it.
extern std::string image_path;

// Opens and checks the image file at image_path (the download's messages)
// and reads it whole into image (MAX_IMAGE_SIZE bytes, zeroed).
int8_t load_image_file(uint8_t* image, uint32_t* image_size);
