// Type tests shared by the formatter and the record codec.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quorel::traits {

// These tests match the exact type: a const or reference type gives false, so strip qualifiers
// first.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsUnique : std::false_type {};
// Matches the default deleter only; a unique_ptr with a custom deleter gives false.
template <class T>
struct IsUnique<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Any comparator or allocator matches, but std::unordered_map does not.
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
// Matches every tick type and period, seconds and nanoseconds alike.
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace quorel::traits
