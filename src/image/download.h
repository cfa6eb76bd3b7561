// The image download: the image file read whole, the flash erased and the
// image written from offset 0.
#pragma once
#include <cstdint>

constexpr uint32_t max_image_size = 0x40000;

int8_t download_image();
// Opens and checks the image file at image_path as the download does (same
// messages) and reads it whole into image (max_image_size bytes, zeroed).
int8_t load_image_file(uint8_t* image, uint32_t* image_size);
