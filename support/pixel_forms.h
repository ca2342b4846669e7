// The row forms of pixel_rows, pixel by pixel, for code that works on the
// rows' bytes directly (not part of the installed headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "support/tvk.h"

// Bytes of slack after the rows of each storage block, so that a loop may
// load a word that starts within a row and ends past its last byte.
inline constexpr std::size_t kRowSlack = 8;

// Bytes a pixel takes in a form of whole bytes (not bits).
constexpr std::size_t form_bytes_per_pixel(pixel_form form) noexcept {
  switch (form) {
    case pixel_form::bits:
    case pixel_form::grey8: return 1;
    case pixel_form::grey16: return 2;
    case pixel_form::rgb8: return 3;
    case pixel_form::rgb16: return 6;
  }
  return 1;
}

constexpr bool form_is_color(pixel_form form) noexcept {
  return form == pixel_form::rgb8 || form == pixel_form::rgb16;
}

inline std::uint32_t load_be16(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 8 | p[1];
}

// Pixel c of a row in form F.
template <pixel_form F>
pixel form_pixel(const std::uint8_t* row, std::size_t c) noexcept {
  if constexpr (F == pixel_form::bits) {
    const std::uint32_t level = ((std::uint32_t{row[c >> 3]} >> (7 - (c & 7))) & 1u) ^ 1u;
    return {level, level, level};
  } else if constexpr (F == pixel_form::grey8) {
    return {row[c], row[c], row[c]};
  } else if constexpr (F == pixel_form::grey16) {
    const std::uint32_t v = load_be16(row + 2 * c);
    return {v, v, v};
  } else if constexpr (F == pixel_form::rgb8) {
    const std::uint8_t* p = row + 3 * c;
    return {p[0], p[1], p[2]};
  } else {
    const std::uint8_t* p = row + 6 * c;
    return {load_be16(p), load_be16(p + 2), load_be16(p + 4)};
  }
}

// A pixel's colour as one integer, equal for equal colours: the row's own
// bytes of the pixel, most significant first. Colour keys of 16-bit samples
// take 48 bits; the others fit 32.
template <pixel_form F>
using form_key = std::conditional_t<F == pixel_form::rgb16, std::uint64_t, std::uint32_t>;

template <pixel_form F>
form_key<F> form_key_at(const std::uint8_t* row, std::size_t c) noexcept {
  if constexpr (F == pixel_form::bits) {
    return (std::uint32_t{row[c >> 3]} >> (7 - (c & 7))) & 1u;
  } else if constexpr (F == pixel_form::grey8) {
    return row[c];
  } else if constexpr (F == pixel_form::grey16) {
    return load_be16(row + 2 * c);
  } else if constexpr (F == pixel_form::rgb8) {
    // Four bytes loaded at once: the row's slack covers the last pixel's.
    std::uint32_t word;
    std::memcpy(&word, row + 3 * c, sizeof word);
    return __builtin_bswap32(word) >> 8;
  } else {
    std::uint64_t word;
    std::memcpy(&word, row + 6 * c, sizeof word);
    return __builtin_bswap64(word) >> 16;
  }
}

// The pixel of a key.
template <pixel_form F>
pixel form_key_pixel(form_key<F> key) noexcept {
  if constexpr (F == pixel_form::bits) {
    const std::uint32_t level = static_cast<std::uint32_t>(key) ^ 1u;
    return {level, level, level};
  } else if constexpr (F == pixel_form::grey8 || F == pixel_form::grey16) {
    return {key, key, key};
  } else if constexpr (F == pixel_form::rgb8) {
    return {key >> 16, (key >> 8) & 0xffu, key & 0xffu};
  } else {
    return {static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key >> 16) & 0xffffu,
            static_cast<std::uint32_t>(key) & 0xffffu};
  }
}

// Calls f.template operator()<F>() with the form as a constant.
template <class F>
decltype(auto) with_form(pixel_form form, F&& f) {
  switch (form) {
    case pixel_form::bits: return f.template operator()<pixel_form::bits>();
    case pixel_form::grey8: return f.template operator()<pixel_form::grey8>();
    case pixel_form::grey16: return f.template operator()<pixel_form::grey16>();
    case pixel_form::rgb8: return f.template operator()<pixel_form::rgb8>();
    case pixel_form::rgb16: break;
  }
  return f.template operator()<pixel_form::rgb16>();
}
