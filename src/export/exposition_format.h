// The two exposition formats a scraper may ask for, and their media types.
#pragma once

#include <string_view>

namespace dorvane {

enum class ExpositionFormat { text, openmetrics };

inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view OPENMETRICS_CONTENT_TYPE =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

}  // namespace dorvane
