// The image download: the image file read whole, the flash erased and the
// image written from offset 0.
#pragma once
#include <cstdint>

#include "image/image_file.h"

int8_t download_image();
