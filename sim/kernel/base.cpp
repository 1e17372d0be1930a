// Counted strings, debug output with the platform's printf conventions, and
// bug checks.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

std::mutex g_dbg_mutex;
std::vector<DbgRecord>& records() {
    static std::vector<DbgRecord> list;
    return list;
}

std::string narrow(const WCHAR* text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const char16_t c = text[i];
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace

std::u16string to_u16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

std::string to_utf8(std::u16string_view text) {
    return narrow(text.data(), text.size());
}

std::string to_utf8(PCUNICODE_STRING text) {
    if (text == nullptr || text->Buffer == nullptr) {
        return {};
    }
    return narrow(text->Buffer, text->Length / sizeof(WCHAR));
}

// The platform's printf: "l" means 32 bits, "ll" and "I64" 64 bits, "I" and
// "z" pointer size, "h" 16 bits; %S, %ws and %ls take UTF-16 text, %wZ a
// UNICODE_STRING and %Z an ANSI_STRING. Each conversion is rebuilt for the
// host's snprintf with the matching host type.
std::string format_kernel(const char* format, va_list arguments) {
    std::string out;
    va_list args;
    va_copy(args, arguments);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        std::string directive = "%";
        ++p;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            directive.push_back(*p++);
        }
        auto take_number = [&]() {
            if (*p == '*') {
                directive += std::to_string(va_arg(args, int));
                ++p;
                return;
            }
            while (*p >= '0' && *p <= '9') {
                directive.push_back(*p++);
            }
        };
        take_number();
        if (*p == '.') {
            directive.push_back(*p++);
            take_number();
        }
        enum class Size { normal, h, l, ll, ptr } size = Size::normal;
        bool wide = false;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = Size::ll;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = Size::normal;
            p += 3;
        } else if (*p == 'I' || *p == 'z') {
            size = Size::ptr;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = Size::ll;
            p += 2;
        } else if (*p == 'l') {
            size = Size::l;
            ++p;
        } else if (*p == 'h') {
            size = Size::h;
            ++p;
        } else if (*p == 'w') {
            wide = true;
            ++p;
        }
        const char conversion = *p;
        if (conversion == '\0') {
            break;
        }
        char buffer[512];
        switch (conversion) {
            case 'd':
            case 'i': {
                long long value;
                if (size == Size::ll) {
                    value = va_arg(args, long long);
                } else if (size == Size::ptr) {
                    value = va_arg(args, intptr_t);
                } else if (size == Size::h) {
                    value = static_cast<short>(va_arg(args, int));
                } else {
                    value = va_arg(args, int);
                }
                std::snprintf(buffer, sizeof buffer, (directive + "lld").c_str(), value);
                out += buffer;
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long value;
                if (size == Size::ll) {
                    value = va_arg(args, unsigned long long);
                } else if (size == Size::ptr) {
                    value = va_arg(args, uintptr_t);
                } else if (size == Size::h) {
                    value = static_cast<unsigned short>(va_arg(args, unsigned int));
                } else {
                    value = va_arg(args, unsigned int);
                }
                std::snprintf(buffer, sizeof buffer, (directive + "ll" + conversion).c_str(),
                              value);
                out += buffer;
                break;
            }
            case 'p': {
                // The platform prints pointers as 16 upper-case hex digits.
                const auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                std::snprintf(buffer, sizeof buffer, "%016llX",
                              static_cast<unsigned long long>(value));
                out += buffer;
                break;
            }
            case 'c': {
                const int value = va_arg(args, int);
                const char c = (size == Size::l || wide)
                                   ? (value < 0x80 ? static_cast<char>(value) : '?')
                                   : static_cast<char>(value);
                std::snprintf(buffer, sizeof buffer, (directive + "c").c_str(), c);
                out += buffer;
                break;
            }
            case 'C': {
                const int value = va_arg(args, int);
                std::snprintf(buffer, sizeof buffer, (directive + "c").c_str(),
                              value < 0x80 ? static_cast<char>(value) : '?');
                out += buffer;
                break;
            }
            case 's':
            case 'S':
            case 'Z': {
                std::string text;
                if (conversion == 'Z') {
                    if (wide) {
                        text = to_utf8(va_arg(args, PCUNICODE_STRING));
                    } else {
                        auto* ansi = va_arg(args, PANSI_STRING);
                        if (ansi != nullptr && ansi->Buffer != nullptr) {
                            text.assign(ansi->Buffer, ansi->Length);
                        }
                    }
                } else if (conversion == 'S' || wide || size == Size::l) {
                    auto* value = va_arg(args, const WCHAR*);
                    text = value == nullptr ? "(null)" : narrow(value, wcslen16(value));
                } else {
                    auto* value = va_arg(args, const char*);
                    text = value == nullptr ? "(null)" : value;
                }
                std::snprintf(buffer, sizeof buffer, (directive + "s").c_str(), text.c_str());
                out += buffer;
                break;
            }
            default:
                out += directive;
                out.push_back(conversion);
                break;
        }
    }
    va_end(args);
    return out;
}

std::vector<DbgRecord> dbg_records() {
    std::lock_guard lock(g_dbg_mutex);
    return records();
}

std::string dbg_text() {
    std::lock_guard lock(g_dbg_mutex);
    std::string text;
    for (const auto& record : records()) {
        text += record.text;
    }
    return text;
}

bool dbg_contains(std::string_view fragment) {
    return dbg_text().find(fragment) != std::string::npos;
}

void dbg_clear() {
    std::lock_guard lock(g_dbg_mutex);
    records().clear();
}

BugCheck::BugCheck(ULONG code_, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
    : std::runtime_error("bug check 0x" +
                         [code_] {
                             char b[16];
                             std::snprintf(b, sizeof b, "%X", code_);
                             return std::string(b);
                         }()),
      code(code_),
      parameters{p1, p2, p3, p4} {}

namespace detail {
void reset_debug_output() {
    dbg_clear();
}
}  // namespace detail

}  // namespace sim::kernel

using namespace sim::kernel;

ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCCH format, va_list arguments) {
    std::string text = format_kernel(format, arguments);
    std::lock_guard lock(g_dbg_mutex);
    records().push_back(DbgRecord{component_id, level, std::move(text)});
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    vDbgPrintEx(component_id, level, format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    vDbgPrintEx(101, DPFLTR_ERROR_LEVEL, format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    detail::record_bug_check(code);
    throw BugCheck(code, p1, p2, p3, p4);
}

size_t wcslen16(PCWSTR text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

WCHAR towupper16(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    const size_t bytes = wcslen16(source) * sizeof(WCHAR);
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    destination->Buffer = const_cast<PWSTR>(source);
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    const size_t bytes = source == nullptr ? 0 : __builtin_strlen(source);
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : bytes + 1);
    destination->Buffer = const_cast<PCHAR>(source);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT bytes =
        source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    RtlCopyMemory(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
    if (a->Length != b->Length) {
        return FALSE;
    }
    for (size_t i = 0; i < a->Length / sizeof(WCHAR); ++i) {
        WCHAR x = a->Buffer[i];
        WCHAR y = b->Buffer[i];
        if (case_insensitive) {
            x = towupper16(x);
            y = towupper16(y);
        }
        if (x != y) {
            return FALSE;
        }
    }
    return TRUE;
}
