// Type tests for the record codecs' `if constexpr` chains.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace qchain::utils {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::list<T, A>> : std::true_type {};

// std::map and std::unordered_map.
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// False for every T: the static_assert of a chain's last branch fires only when it is taken.
template <typename T>
inline constexpr bool kDependentFalse = false;

}  // namespace qchain::utils
