// The masked end of a text file, such as the run log.
#pragma once

#include <string>
#include <vector>

namespace vmesh {

// The last n lines of the file at path, oldest first, each passed through
// redact() and followed by "\n", as one text. The lines equal reading the
// whole file, replacing "\r\n" by "\n" in one left-to-right pass ("\r\r\n"
// gives "\r\n"), splitting at "\n", dropping one final empty piece and
// keeping the last n pieces; lone "\r" stay in their lines; a last line
// without its end first goes through redactCutEnd(). A line longer
// than 4096 bytes ends them: it is shown as "[line too long, left out]"
// (none of it, as its start lies further back than is read and any part of
// it may continue a credential begun there), and the lines before it are not
// shown. Only the end of the file is read: a backward scan, a block at a
// time, for the start of those lines, which reads no more than 4096 bytes
// and a "\r\n" of a line too long; when they all lie in the last block, the
// first one read, the text is taken from it, else one forward read from
// their start follows. Memory beyond the result is one block. A path that
// cannot be opened or read (the empty path included, or one refused as File
// in base/file.h refuses it), or that is not a regular file (a FIFO is never
// waited on), gives an empty text; so does n = 0. The bytes read forward are held against the answer budget
// (base/budget.h), and AnswerBudgetSpent is thrown when they do not fit.
// Safe for concurrent use.
std::string tailText(const std::string& path, size_t n);

// As above, reading blockSize (>= 1) bytes at a time, with lines longer
// than maxLine bytes too long. whyNot, when given, is set from the same open
// to why the file could not be opened or read, as errorText (base/error.h)
// or File::whyNot words it, and left empty when it was read (or is empty);
// for n = 0 nothing is opened and it stays empty.
std::string tailText(const std::string& path, size_t n, size_t blockSize, size_t maxLine,
                     std::string* whyNot = nullptr);

// The lines of tailText(path, n) as a list, without their "\n"; whyNot as
// above.
std::vector<std::string> tailRedacted(const std::string& path, size_t n,
                                      std::string* whyNot = nullptr);

}  // namespace vmesh
