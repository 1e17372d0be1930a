#pragma once
// Text from outside the service (a management client's names, attributes and
// values) reaches log lines, event keys and status messages. Written raw, a
// line end in it forges a log line of its own, and a megabyte of it fills the
// log and overflows the status a client can receive. These are the one place
// where such text is made fit to be written: control characters escaped, the
// length bounded and the cut marked.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

// At most this many bytes of escaped text are kept of one status message or
// one event value, and of the message part of one log line.
inline constexpr size_t kStatusTextLimit = 512;
inline constexpr size_t kEventTextLimit = 256;
inline constexpr size_t kLogTextLimit = 1024;

// `text` with every control character written as an escape ("\n", "\r",
// "\t", otherwise "\xHH"), cut after `limit` bytes of that when longer, and
// then followed by "...[cut from N bytes]" (N the length of `text`). A cut
// never splits an escape or a UTF-8 sequence. Text that needs neither comes
// back unchanged.
std::string bounded_text(std::string_view text, size_t limit);

// Whether `bounded_text` would change `text`.
bool needs_bounding(std::string_view text, size_t limit);

// The log lines' formatter: the message part of every line bounded as above
// (kLogTextLimit) before `inner` lays out the line, so that each message is
// exactly one line of the file whatever it carries. A message's own trailing
// line ends are dropped rather than escaped: they add no line of their own.
std::unique_ptr<spdlog::formatter> make_bounded_log_formatter(
    std::unique_ptr<spdlog::formatter> inner = nullptr);
