// Modified UTF-7 (the IMAP mailbox-name form) for index file names: printable ASCII only.
// Free functions without state; all may run on any thread.
#pragma once

#include <string>

namespace Kestrel::Utils {

// Printable ASCII is copied ("&" becomes "&-"); runs of other characters become "&", their
// UTF-16 units (surrogate pairs above U+FFFF) in base64 with "," for "/", and "-".
// A byte that begins no valid UTF-8 sequence (a stray continuation byte, an overlong or
// out-of-range form, an encoded surrogate) is dropped by itself and the bytes after it are read
// on. The input ends at its first NUL byte.
std::string EncodeModifiedUTF7(const std::string& utf8);

// The UTF-8 form of a modified UTF-7 name; a text that is not valid modified UTF-7 (a
// character outside the alphabet in a run, or a run left open) comes back unchanged.
std::string DecodeModifiedUTF7(const std::string& text);

}  // namespace Kestrel::Utils
