#pragma once
// The service's internal results: 0 for success or one of these negative
// numbers, never an exception. Each says what failed, not where; the log line
// written with it says where. Besides these, operations that open a path
// answer the negated Win32 error of the open, a drive's metadata copy that
// fails its check answers 234, the self-encrypting-drive client answers
// Windows error codes and the event log negated SQLite result codes.

// Nothing found, nothing to do, or no kernel handle.
inline constexpr int kErrNotFound = -2;
// A failed control command, I/O request or kernel command.
inline constexpr int kErrIo = -5;
// A disk that cannot be opened for an attribute change.
inline constexpr int kErrCannotOpen = -11;
// Out of memory, or a failed allocation.
inline constexpr int kErrNoMemory = -12;
// A path that cannot be opened for raw I/O, or a failed probe.
inline constexpr int kErrNoAccess = -13;
// Busy: a running task, or a drive whose reset or disable is retried.
inline constexpr int kErrBusy = -16;
// No such device.
inline constexpr int kErrNoDevice = -19;
// An invalid argument or answer, or a failed set-up step.
inline constexpr int kErrInvalid = -22;
// No free drive id.
inline constexpr int kErrNoDriveId = -28;
// A child process that cannot be started.
inline constexpr int kErrNoProcess = -40;
// Already so: a hot plug of a present drive, a hot removal of a missing one,
// a start of a ready engine.
inline constexpr int kErrAlready = -103;
// An operation the drive kind does not offer.
inline constexpr int kErrNotOffered = -129;
// An operation this platform does not support.
inline constexpr int kErrUnsupported = -130;
// A configuration copy larger than its metadata region.
inline constexpr int kErrTooLarge = -132;
