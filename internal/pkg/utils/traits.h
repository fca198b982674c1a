// Type tests shared by the writers of fixed-size little-endian images.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace pkgutils::detail {

// Each test is false by default and turned on by a partial specialization. const or reference
// types stay false, so qualifiers must be removed before asking.
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
// Matching the allocator as well keeps vectors with a custom one included.
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
// Accepts custom deleters too, and unique_ptr<T[]> matches with an array type as T.
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace pkgutils::detail
