// The recording reader: arbitrary bytes read as an MCAP file, message by message to the end.
// Invariants, for any input:
//  - every message handed out lies inside the input;
//  - the reader ends, with End and no problem or with Error, a problem and a text naming the input;
//  - it never hands out a message after it has ended;
//  - nothing crashes, leaks or reads out of bounds (the sanitizers).
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "McapReader.h"

using Vantrel::Fuzz::violated;
using Vantrel::Record::McapMessage;
using Vantrel::Record::McapReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  McapReader reader;
  McapMessage message;
  McapReader::Result result = McapReader::Result::Error;
  if (reader.open(data, size, "input")) {
    while ((result = reader.next(message)) == McapReader::Result::Message) {
      if (message.data < data || message.size > size || message.data + message.size > data + size) {
        violated("a message lies inside the input");
      }
      if (reader.channels().count(message.channelId) == 0) {
        violated("a message's channel was defined before it");
      }
    }
  }
  if (result == McapReader::Result::End) {
    if (reader.problem() != McapReader::Problem::None) violated("End means no problem");
  } else if (reader.problem() == McapReader::Problem::None ||
             reader.error().compare(0, 6, "input ") != 0) {
    violated("an error has a problem and a text that names the input");
  }
  if (reader.next(message) == McapReader::Result::Message) violated("nothing after the end");
  return 0;
}
