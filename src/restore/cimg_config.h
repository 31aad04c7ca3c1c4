// The one place CImg is configured and included. No display, no calls to
// external programs; library messages go to standard error before an
// exception leaves (the message-window mode falls back to the console when
// there is no display). OpenMP, when the build enables it, drives the
// library's row loops.
#pragma once

#ifndef cimg_display
#define cimg_display 0
#endif
#ifndef cimg_verbosity
#define cimg_verbosity 2
#endif
#ifdef VORLIX_USE_OPENMP
#define cimg_use_openmp 1
#else
#define cimg_use_openmp 0
#endif
// The library would otherwise shell out to external tools for some formats.
#define cimg_no_system_calls

#include <CImg.h>

namespace vorlix {
// 8-bit samples: masks, and the work images of 8-bit frames.
using Image = cimg_library::CImg<unsigned char>;
// The work images of deeper frames: samples scaled to the 8-bit range, kept
// in floating point, so every parameter means what it means at 8 bits.
using DeepImage = cimg_library::CImg<float>;
}
