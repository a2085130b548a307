#pragma once

// fmt's formatting engine is a template that every file calling fmt::format_to or logging through
// spdlog would otherwise instantiate and compile again: half a megabyte of code per file at -O0.
// The shared fmt library already holds the char instance, so each file links to that one.
// clang mangles this instance's signature differently from the g++ that built the library, so
// clang builds (the fuzzing ones) keep instantiating it themselves.

#include <fmt/format.h>

#if defined(__GNUC__) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
FMT_BEGIN_DETAIL_NAMESPACE
extern template FMT_API void vformat_to<char>(
    buffer<char>&, basic_string_view<char>,
    basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
FMT_END_DETAIL_NAMESPACE
FMT_END_NAMESPACE
#endif
