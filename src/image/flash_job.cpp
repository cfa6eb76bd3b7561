/*
 * Storage for image_job, which starts with flash_job's member defaults.
 */
#include "image/flash_job.h"

flash_job image_job;
