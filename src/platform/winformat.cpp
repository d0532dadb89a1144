#include "platform/winformat.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace zkplat {

// Unsigned and pointer values keep their bits, so those with the top bit set come out negative.
// Strings give 0, whatever they contain.
int64_t FmtArg::AsSigned() const {
    switch (kind_) {
        case Kind::kSigned:
            return i_;
        case Kind::kUnsigned:
        case Kind::kPointer:
            return static_cast<int64_t>(u_);
        case Kind::kDouble:
            // Out-of-range conversions are undefined in C++: clamp them.
            if (std::isnan(d_)) return 0;
            // This literal rounds to 2^63 as a double, the first value that no longer fits, so >=
            // is the right test. Smaller doubles can be cast.
            if (d_ >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
            if (d_ <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d_);
        case Kind::kString:
            break;
    }
    return 0;
}

uint64_t FmtArg::AsUnsigned() const {
    switch (kind_) {
        case Kind::kSigned:
            return static_cast<uint64_t>(i_);
        case Kind::kUnsigned:
        case Kind::kPointer:
            return u_;
        case Kind::kDouble:
            if (std::isnan(d_)) return 0;
            // Negative doubles go through the signed conversion to get its two's complement bits:
            // -1.0 gives all ones, just as the integer -1 does.
            if (d_ < 0) return static_cast<uint64_t>(AsSigned());
            if (d_ >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
            return static_cast<uint64_t>(d_);
        case Kind::kString:
            break;
    }
    return 0;
}

// Integers beyond 2^53 may be rounded, as a double cannot hold them all exactly.
double FmtArg::AsDouble() const {
    switch (kind_) {
        case Kind::kSigned:
            return static_cast<double>(i_);
        case Kind::kUnsigned:
        case Kind::kPointer:
            return static_cast<double>(u_);
        case Kind::kDouble:
            return d_;
        case Kind::kString:
            break;
    }
    return 0.0;
}

namespace {

// Widths and precisions above this are clamped, so that a format cannot ask for gigabytes.
constexpr int kMaxField = 65536;

// For integers only the bit count from IntegerBits matters. kLong and kWide also select 16-bit
// characters for %c.
enum class Size { kDefault, kChar, kShort, kLong, kLongLong, k32, kPointer, kWide };

struct Spec {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool hash = false;
    bool zero = false;
    int width = 0;
    // Zero must stay distinct from none: it suppresses the digits of a zero value and cuts a
    // string to nothing.
    int precision = -1;  // none
    Size size = Size::kDefault;
    char conversion = 0;
};

int IntegerBits(Size size) {
    switch (size) {
        case Size::kChar:
            return 8;
        case Size::kShort:
            return 16;
        case Size::kLongLong:
        case Size::kPointer:
            return 64;
        default:
            return 32;  // int, long, I32 and w are 32-bit on Windows
    }
}

// 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
uint64_t Truncate(uint64_t value, int bits) {
    return bits == 64 ? value : value & ((uint64_t{1} << bits) - 1);
}

// The bits of a two's complement value of the given width, sign-extended.
int64_t SignExtend(uint64_t value, int bits) {
    if (bits == 64) return static_cast<int64_t>(value);
    // With 8 bits and the value 200 (0xC8), the sign bit 0x80 is set, so all bits above the low
    // eight are filled with ones and the result is -56.
    const uint64_t sign = uint64_t{1} << (bits - 1);
    value = Truncate(value, bits);
    return (value & sign) != 0 ? static_cast<int64_t>(value | ~((sign << 1) - 1))
                               : static_cast<int64_t>(value);
}

size_t CodePoints(std::string_view s) {
    size_t n = 0;
    for (char c : s) {
        // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
        // takes one column of the width.
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The first `count` code points of s.
std::string_view PrefixCodePoints(std::string_view s, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
            // The cut falls at the start of the first code point beyond the limit, so a multi-byte
            // character is never split.
            if (seen == count) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

// Pads a finished field to the width: spaces on the right with '-', zeros (as the Windows
// run-time does for every conversion) or spaces on the left otherwise.
void AppendPadded(std::string& out, std::string_view body, size_t length, const Spec& spec) {
    // length is passed separately because body.size() counts bytes while the width counts code
    // points. A body longer than the width is written whole.
    const size_t width = static_cast<size_t>(spec.width);
    const size_t pad = length < width ? width - length : 0;
    if (spec.minus) {
        out.append(body);
        out.append(pad, ' ');
    } else {
        out.append(pad, spec.zero ? '0' : ' ');
        out.append(body);
    }
}

void AppendInteger(std::string& out, bool negative, uint64_t magnitude, unsigned base, bool upper,
                   bool isSigned, const Spec& spec) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The digits, least significant first (a 64-bit value has at most 22 in octal).
    char reversed[24];
    size_t count = 0;
    if (!(magnitude == 0 && spec.precision == 0)) {
        do {
            reversed[count++] = digitSet[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
    }
    const bool zeroValue = count == 0 || (count == 1 && reversed[0] == '0');
    // The field is sign and radix prefix, leading zeros, digits. It is assembled front to
    // back once the number of leading zeros is known, rather than by inserting at the front.
    size_t zeros = 0;
    if (spec.precision > 0 && count < static_cast<size_t>(spec.precision)) {
        zeros = static_cast<size_t>(spec.precision) - count;
    }
    std::string_view sign;
    if (isSigned) {
        if (negative) {
            sign = "-";
        } else if (spec.plus) {
            sign = "+";
        } else if (spec.space) {
            sign = " ";
        }
    }
    std::string_view radix;
    if (spec.hash) {
        // Octal starts with a zero: added unless the digits already begin with one.
        const bool leadingZero = zeros > 0 || (count > 0 && reversed[count - 1] == '0');
        if (base == 8 && !leadingZero) zeros = 1;
        if (base == 16 && !zeroValue) radix = upper ? "0X" : "0x";
    }
    const size_t length = sign.size() + radix.size() + zeros + count;
    const size_t width = static_cast<size_t>(spec.width);
    if (spec.zero && !spec.minus && spec.precision < 0 && length < width) zeros += width - length;
    std::string body;
    body.reserve(sign.size() + radix.size() + zeros + count);
    body.append(sign);
    body.append(radix);
    body.append(zeros, '0');
    for (size_t i = count; i > 0; --i) body.push_back(reversed[i - 1]);
    Spec plain = spec;
    plain.zero = false;
    AppendPadded(out, body, body.size(), plain);
}

void AppendString(std::string& out, std::string_view s, const Spec& spec) {
    // Cutting comes before padding, so "%5.2s" with "abc" gives three spaces and "ab".
    if (spec.precision >= 0) s = PrefixCodePoints(s, static_cast<size_t>(spec.precision));
    AppendPadded(out, s, CodePoints(s), spec);
}

// Writes at most three bytes, so cp must not exceed 0xFFFF; the %c branch ensures this by
// truncating to 16 bits or fewer.
void AppendCodePoint(std::string& text, uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        text.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Rebuilds the field as a C format and leaves the digits to snprintf. A precision of -1 counts as
// not given there, which brings the default of six for e, f and g.
void AppendDouble(std::string& out, double value, const Spec& spec) {
    std::string format = "%";
    if (spec.minus) format += '-';
    if (spec.plus) format += '+';
    if (spec.space) format += ' ';
    if (spec.hash) format += '#';
    if (spec.zero) format += '0';
    format += "*.*";
    format += spec.conversion;
    // The first call only measures. The buffer gets one more byte for the terminating NUL, which
    // is cut off again afterwards.
    const int needed = std::snprintf(nullptr, 0, format.c_str(), spec.width, spec.precision, value);
    if (needed <= 0) return;
    std::string buffer(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), format.c_str(), spec.width, spec.precision, value);
    buffer.resize(static_cast<size_t>(needed));
    out += buffer;
}

// The text a non-string argument gives where a string is asked for.
std::string ArgumentAsText(const FmtArg& arg) {
    // The fresh Spec keeps the caller's width and flags out of this text; AppendString applies
    // them once, to the result.
    std::string text;
    Spec spec;
    switch (arg.kind()) {
        case FmtArg::Kind::kString:
            return std::string(arg.AsString());
        case FmtArg::Kind::kSigned: {
            const int64_t v = arg.AsSigned();
            // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
            // counterpart does not fit the signed type.
            const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : v;
            AppendInteger(text, v < 0, magnitude, 10, false, true, spec);
            break;
        }
        case FmtArg::Kind::kUnsigned:
            AppendInteger(text, false, arg.AsUnsigned(), 10, false, false, spec);
            break;
        case FmtArg::Kind::kPointer:
            spec.precision = 16;
            AppendInteger(text, false, arg.AsUnsigned(), 16, true, false, spec);
            break;
        case FmtArg::Kind::kDouble:
            spec.conversion = 'g';
            AppendDouble(text, arg.AsDouble(), spec);
            break;
    }
    return text;
}

int ReadNumber(std::string_view format, size_t& i) {
    int value = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Accumulation stops once the limit is passed, so value cannot overflow, but the remaining
        // digits are still consumed and do not end up as the conversion. Without digits the result
        // is 0, which makes "%.d" mean precision 0.
        if (value <= kMaxField) value = value * 10 + (format[i] - '0');
        ++i;
    }
    return value > kMaxField ? kMaxField : value;
}

// The range is symmetric, so the caller can negate a negative width without overflow.
int ClampField(int64_t v) {
    if (v > kMaxField) return kMaxField;
    if (v < -kMaxField) return -kMaxField;
    return static_cast<int>(v);
}

}  // namespace

// Fields whose argument is missing print nothing, surplus arguments are ignored, and unknown
// conversions are copied as written. Parsing always moves past at least the '%', so the loop ends
// for any format.
std::string WinFormatV(std::string_view format, std::span<const FmtArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    const auto take = [&]() -> const FmtArg* {
        return next < args.size() ? &args[next++] : nullptr;
    };

    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t start = i++;
        Spec spec;
        bool argumentMissing = false;

        // Flags may come in any order and repeat. Leading zeros are used up here, so the 0 in
        // "%08d" is a flag and the width is 8.
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-') {
                spec.minus = true;
            } else if (f == '+') {
                spec.plus = true;
            } else if (f == ' ') {
                spec.space = true;
            } else if (f == '#') {
                spec.hash = true;
            } else if (f == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        if (i < format.size() && format[i] == '*') {
            ++i;
            // A negative width means left alignment: "%*d" with -6 and 42 gives "42" and four
            // spaces.
            if (const FmtArg* a = take()) {
                int w = ClampField(a->AsSigned());
                if (w < 0) {
                    spec.minus = true;
                    w = -w;
                }
                spec.width = w;
            } else {
                // Parsing continues so that i passes the whole field; the field is dropped later,
                // before anything is printed.
                argumentMissing = true;
            }
        } else {
            spec.width = ReadNumber(format, i);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                ++i;
                if (const FmtArg* a = take()) {
                    const int p = ClampField(a->AsSigned());
                    spec.precision = p < 0 ? -1 : p;
                } else {
                    argumentMissing = true;
                }
            } else {
                spec.precision = ReadNumber(format, i);
            }
        }
        const std::string_view rest = format.substr(i);
        if (rest.starts_with("I64")) {
            spec.size = Size::kLongLong;
            i += 3;
        } else if (rest.starts_with("I32")) {
            spec.size = Size::k32;
            i += 3;
        } else if (rest.starts_with("ll")) {
            spec.size = Size::kLongLong;
            i += 2;
        } else if (rest.starts_with("hh")) {
            spec.size = Size::kChar;
            i += 2;
        } else if (!rest.empty()) {
            switch (rest[0]) {
                case 'h':
                    spec.size = Size::kShort;
                    ++i;
                    break;
                case 'l':
                    spec.size = Size::kLong;
                    ++i;
                    break;
                case 'w':
                    spec.size = Size::kWide;
                    ++i;
                    break;
                case 'I':
                case 'z':
                case 'j':
                case 't':
                    spec.size = Size::kPointer;
                    ++i;
                    break;
                case 'L':
                    // Skipped without effect, as floating-point arguments are held as double
                    // anyway.
                    ++i;
                    break;
                default:
                    break;
            }
        }
        if (i >= format.size()) {
            // The format ended inside a field, so its text is kept: "100%" prints unchanged.
            out.append(format.substr(start));
            break;
        }
        spec.conversion = format[i++];

        const auto literal = [&]() { out.append(format.substr(start, i - start)); };
        if (spec.conversion == '%') {
            out.push_back('%');
            continue;
        }
        const bool known = std::string_view("diuxXocCsSZpeEfFgGaA").find(spec.conversion) !=
                           std::string_view::npos;
        // No value argument is taken for an unknown conversion, so later fields keep theirs.
        // Arguments already used by '*' stay used.
        if (!known) {
            literal();
            continue;
        }
        const FmtArg* arg = take();
        if (arg == nullptr || argumentMissing) continue;

        const int bits = IntegerBits(spec.size);
        switch (spec.conversion) {
            case 'd':
            case 'i': {
                // Only the low bits count, whatever the argument's own type: 4294967295 prints as
                // -1 with %d, but in full with %lld.
                const int64_t v = SignExtend(arg->AsUnsigned(), bits);
                const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : v;
                AppendInteger(out, v < 0, magnitude, 10, false, true, spec);
                break;
            }
            case 'u':
                AppendInteger(out, false, Truncate(arg->AsUnsigned(), bits), 10, false, false,
                              spec);
                break;
            case 'x':
            case 'X':
                AppendInteger(out, false, Truncate(arg->AsUnsigned(), bits), 16,
                              spec.conversion == 'X', false, spec);
                break;
            case 'o':
                AppendInteger(out, false, Truncate(arg->AsUnsigned(), bits), 8, false, false, spec);
                break;
            case 'c':
            case 'C': {
                const bool wide =
                    spec.conversion == 'C' || spec.size == Size::kWide || spec.size == Size::kLong;
                uint32_t cp;
                if (arg->kind() == FmtArg::Kind::kString) {
                    const std::string_view s = arg->AsString();
                    const std::string_view first = PrefixCodePoints(s, 1);
                    // A precision would shorten the single character, and .0 would remove it, so
                    // it is dropped.
                    spec.precision = -1;
                    AppendString(out, first, spec);
                    break;
                }
                cp = static_cast<uint32_t>(Truncate(arg->AsUnsigned(), wide ? 16 : 8));
                std::string text;
                // A NUL character adds no text but the field is still padded, so "%3c" with 0
                // gives three spaces.
                if (cp != 0) AppendCodePoint(text, cp);
                AppendPadded(out, text, text.empty() ? 0 : 1, spec);
                break;
            }
            case 's':
            case 'S':
            case 'Z':
                // Numbers are turned into text first, and precision then cuts that text: "%.2s"
                // with 123 gives "12".
                AppendString(out, ArgumentAsText(*arg), spec);
                break;
            case 'p': {
                Spec p = spec;
                // Pointers have a fixed form of 16 upper-case digits: 0x1F gives
                // "000000000000001F". Sign and zero flags are cleared, while width and '-' still
                // apply.
                p.precision = 16;
                p.zero = false;
                p.plus = p.space = false;
                AppendInteger(out, false, arg->AsUnsigned(), 16, true, false, p);
                break;
            }
            // Only the floating-point conversions get here, the rest of the known set being
            // handled above. Integer arguments are converted, so "%.1f" with 3 gives "3.0".
            default:
                AppendDouble(out, arg->AsDouble(), spec);
                break;
        }
    }
    return out;
}

}  // namespace zkplat
