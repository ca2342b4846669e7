// Declarations shared by the raster module's own sources only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "raster/raster.h"

// The escape byte of the run-length code.
inline constexpr std::uint8_t kEscape = 0x80;

// Ends the process for a rasterfile type code the module does not handle,
// with the message that names it.
[[noreturn]] void raster_refuse_type(std::int32_t type);

// A raster record with its data record and linebytes set but no image bytes
// yet; none when the sizes break the signed 32-bit limits or memory runs out.
std::unique_ptr<pixrect> pixrect_make_record(std::int32_t width, std::int32_t height,
                                             std::int32_t depth);
