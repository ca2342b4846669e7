// Why a run cannot go on: each fatal message carries its status from where
// it is raised, so that a program embedding the library branches on the
// status and shows the message, and no status is guessed from words.
#pragma once

#include <cstdint>

// The kinds of failure; the values are the C API's statuses.
enum class fault : std::uint8_t {
  not_recognised = 2,  // not the format asked for: its magic number
  invalid = 3,         // a bad header, data cut short, a bad sample, ...
  unsupported = 4,     // a valid file of a type, depth or map that is not read
  limit = 6,           // over a limit: the caller's, the format's or the machine's
  no_memory = 7,
  read = 8,            // the input could not be read
  write = 9,           // the output could not be written
  internal = 12,       // a state the code holds cannot happen
};

// A fixed fatal message with its status.
struct fault_message {
  fault status;
  const char* text;
};

// The messages raised in more than one place, and the library's own (each
// unit its own copy: no name of the layers is shared outside the library).
constexpr fault_message kOutOfMemory{fault::no_memory, "out of memory"};
constexpr fault_message kNoPixrect{fault::no_memory, "unable to create new pixrect"};
constexpr fault_message kRasterWriteFailed{fault::write, "error writing rasterfile"};
constexpr fault_message kPnmWriteFailed{fault::write, "error writing PNM image"};
constexpr fault_message kStdoutWriteFailed{fault::write, "error writing to standard output"};
constexpr fault_message kRasterReadFailed{fault::read, "error reading the rasterfile"};
constexpr fault_message kNotRasterfile{fault::not_recognised, "bad magic number - not a rasterfile"};
constexpr fault_message kNotPnm{fault::not_recognised, "bad magic number - not a PNM file"};
constexpr fault_message kUnknownRasterType{fault::unsupported, "unknown rasterfile type"};
constexpr fault_message kUnknownColormapType{fault::unsupported, "unknown colormap type"};
constexpr fault_message kDataCutShort{fault::invalid, "unexpected end of file in the image data"};
constexpr fault_message kCantHappen{fault::internal, "can't happen"};
constexpr fault_message kTooManyPixels{fault::limit, "the picture has more pixels than the limit allows"};
constexpr fault_message kTooManyBytes{fault::limit, "the image needs more memory than the limit allows"};
constexpr fault_message kOutputOverLimit{fault::limit, "the output is larger than the limit allows"};
constexpr fault_message kTooLargeForRasterfile{fault::limit, "the picture is too large for a rasterfile"};
constexpr fault_message kTooLargeForMachine{fault::limit, "the picture is too large for this machine's memory"};
