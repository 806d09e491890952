/*
 * Log writes lines to a stream under one mutex and folds runs of equal lines into a "… repeated N
 * times" line, written when another line comes, on flushRepeats(), or once a run lasts
 * kRepeatSummaryEvery. LogStream is an ostream whose buffer gathers characters into lines,
 * prefixes each and hands it to Log. printable() turns client text into one escaped line of at
 * most kMaxClientText input bytes.
 */
#include "Log.h"

#include <cstdint>

namespace Vantrel {
namespace Sandbox {

// ---- Log ----------------------------------------------------------------------------------------

void Log::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_WroteAny && line == m_Last) {
    // The run's clock starts at its first repeat.
    if (m_Repeats++ == 0) m_RepeatsSince = std::chrono::steady_clock::now();
    // writeRepeats resets the count, so a long run is summarised again after each further
    // interval.
    if (std::chrono::steady_clock::now() - m_RepeatsSince >= kRepeatSummaryEvery) writeRepeats();
    return;
  }
  // A pending count is written before the new line, so it follows the line it counts.
  writeRepeats();
  // One line, flushed at once, so that a reader of the log sees it while the engine runs.
  m_Out << line << std::endl;
  m_Last = line;
  m_WroteAny = true;
}

void Log::flushRepeats() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  writeRepeats();
}

void Log::writeRepeats() {
  if (m_Repeats == 0) return;
  m_Out << "\u2026 repeated " << m_Repeats << (m_Repeats == 1 ? " time" : " times") << std::endl;
  m_Repeats = 0;
}

// ---- LogStream ----------------------------------------------------------------------------------

LogStream::LogStream(Log& log, std::string prefix)
    : std::ostream(nullptr), m_Buffer(log, std::move(prefix)) {
  // The buffer member exists only after the base class is built, so it is attached here.
  rdbuf(&m_Buffer);
}

LogStream::LineBuffer::int_type LogStream::LineBuffer::overflow(int_type c) {
  // End of file is not an error to the stream; not_eof reports success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (traits_type::to_char_type(c) == '\n') {
    m_Log.write(m_Prefix + m_Line);
    m_Line.clear();
  } else if (m_Line.size() < kMaxLine) {
    m_Line.push_back(traits_type::to_char_type(c));
  }
  return c;
}

// ---- printable ----------------------------------------------------------------------------------

namespace {

// The length of the UTF-8 sequence at `at` when it is well formed and not a control character
// (U+0080 to U+009F), else 0.
size_t printableSequenceAt(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length;
  uint32_t point;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and past 0xf4 code points exceed
  // U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut by the end of the text is not printable.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    point = (point << 6) | (byte(i) & 0x3fu);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong.
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool overlong = point < kSmallest[length];
  const bool surrogate = point >= 0xd800 && point <= 0xdfff;
  // Sequences of two bytes or more that are not overlong start at 0x80, so this catches U+0080 to
  // U+009F.
  const bool control = point <= 0x9f;
  return overlong || surrogate || control || point > 0x10ffff ? 0 : length;
}

// The escape of one ASCII byte, or nullptr when it stands for itself.
const char* asciiEscape(unsigned char byte) {
  switch (byte) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

std::string printable(const std::string& text) {
  std::string line;
  size_t at = 0;
  // The cap counts input bytes, not the escaped output.
  while (at < text.size() && at < kMaxClientText) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (const char* escape = asciiEscape(byte)) {
      line += escape;
      ++at;
    } else if (byte >= 0x20 && byte < 0x7f) {
      line += static_cast<char>(byte);
      ++at;
    } else if (const size_t length = byte >= 0x80 ? printableSequenceAt(text, at) : 0) {
      // A character that would cross the cap stops the line instead.
      if (at + length > kMaxClientText) break;  // a character is never cut in two
      line.append(text, at, length);
      at += length;
    } else {
      // Other bytes become hex escapes: 0x07 is written "\x07".
      constexpr char kHexDigits[] = "0123456789abcdef";
      line += "\\x";
      line += kHexDigits[byte >> 4];
      line += kHexDigits[byte & 0xf];
      ++at;
    }
  }
  // A cut line ends with the text's full length, so the reader knows it was shortened.
  if (at < text.size()) line += "\u2026 (" + std::to_string(text.size()) + " bytes in all)";
  return line;
}

}  // namespace Sandbox
}  // namespace Vantrel
