/*
 * Storage for dl_options, the download options declared in download_options.h.
 */
#include "image/download_options.h"

download_options dl_options;
