// HEVC and AV1 decoders for libheif that decode on the calling thread.
#pragma once

// Registers them with libheif, above its own, once for the whole program;
// every later decoding of HEVC and AV1 images uses them. The libraries'
// tables (libraries.h) must be loaded first.
void Register_heif_decoders();
