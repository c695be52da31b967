#pragma once
// The three features of raw results, and their words ("aoa", "cl_aoa",
// "hadm") as packets, capture file names and labels write them.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace webproxy {

enum class Feature { aoa, cl_aoa, hadm };

inline constexpr std::array<Feature, 3> all_features{Feature::aoa, Feature::cl_aoa, Feature::hadm};

constexpr std::string_view name_of(Feature feature) {
    switch (feature) {
    case Feature::aoa: return "aoa";
    case Feature::cl_aoa: return "cl_aoa";
    case Feature::hadm: return "hadm";
    }
    return "";
}

// The feature of a feature word, if it is one.
constexpr std::optional<Feature> feature_named(std::string_view word) {
    for (const Feature feature : all_features)
        if (name_of(feature) == word) return feature;
    return std::nullopt;
}

constexpr std::size_t index_of(Feature feature) { return static_cast<std::size_t>(feature); }

}  // namespace webproxy
