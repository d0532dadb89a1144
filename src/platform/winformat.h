// printf-style formatting that reads the Windows format specifiers the system's texts keep
// (%ws, %S, %wZ, %I64u, %I64d, %ld, %08x, ...). Arguments are typed values, not C varargs,
// so a mismatch between a specifier and its argument is converted, never undefined.
// Integer conversions without I64/ll are 32-bit, as they are on Windows (long included).
// Every string argument is UTF-8.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zkplat {

class FmtArg {
  public:
    enum class Kind { kSigned, kUnsigned, kDouble, kString, kPointer };

    template <class T>
    requires(std::is_integral_v<T>&& std::is_signed_v<T>) FmtArg(T v)
        : kind_(Kind::kSigned), i_(static_cast<int64_t>(v)) {}
    template <class T>
    requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FmtArg(T v)
        : kind_(Kind::kUnsigned), u_(static_cast<uint64_t>(v)) {}
    FmtArg(bool v) : kind_(Kind::kSigned), i_(v ? 1 : 0) {}
    FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}
    FmtArg(const char* s) : kind_(Kind::kString), s_(s ? std::string_view(s) : "(null)") {}
    FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
    FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
    FmtArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)) {}

    Kind kind() const { return kind_; }
    int64_t AsSigned() const;
    uint64_t AsUnsigned() const;
    double AsDouble() const;
    std::string_view AsString() const { return kind_ == Kind::kString ? s_ : std::string_view(); }

  private:
    Kind kind_;
    union {
        int64_t i_;
        uint64_t u_;
        double d_;
    };
    std::string_view s_;
};

// Formats with the given arguments. Missing arguments format as nothing.
std::string WinFormatV(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string WinFormat(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return WinFormatV(format, {});
    } else {
        const FmtArg list[] = {FmtArg(args)...};
        return WinFormatV(format, list);
    }
}

}  // namespace zkplat
