// The image download: the image file read whole, the flash erased and the
// image written from offset 0.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t MAX_IMAGE_SIZE = 0x40000;
constexpr const char* DEFAULT_IMAGE_PATH = "../../../firmware/m2m_aio.bin";

// The image file to download. The entry point sets it from the command
// line; the download only reads it.
extern std::string image_path;

int8_t download_image();
// Opens and checks the image file at image_path as the download does (same
// messages) and reads it whole into image (MAX_IMAGE_SIZE bytes, zeroed).
int8_t load_image_file(uint8_t* image, uint32_t* image_size);
