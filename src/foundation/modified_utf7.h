// Modified UTF-7 (the IMAP mailbox-name form) for index file names: printable ASCII only.
// Free functions without state; all may run on any thread.
#pragma once

#include <string>

namespace Kestrel::Utils {

// Printable ASCII is copied ("&" becomes "&-"); runs of other characters become "&", their
// UTF-16 units (surrogate pairs above U+FFFF) in base64 with "," for "/", and "-".
// Malformed UTF-8 is dropped byte by byte. The input ends at its first NUL byte.
std::string EncodeModifiedUTF7(const std::string& utf8);

// The UTF-8 form of a modified UTF-7 name; a text that is not valid modified UTF-7 (a
// character outside the alphabet in a run, or a run left open) comes back unchanged.
std::string DecodeModifiedUTF7(const std::string& text);

// Reads the next UTF-8 code point at cursor and moves cursor past it. A NUL byte gives 0
// and leaves cursor alone; a malformed byte gives 0xFFFE and moves cursor one byte. Reads
// no further than the terminating NUL.
int ReadUTF8CodePoint(const unsigned char*& cursor);

}  // namespace Kestrel::Utils
