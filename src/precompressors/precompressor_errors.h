// Errors raised by the precompressors when a stream cannot be restored.
#pragma once

#include <string>
#include <vector>

#include "support/errors.h"

namespace zarnu {

ZARNU_DECLARE_EXCEPTION(ERestoreError, Exception);

// "cannot restore a <codec> stream: ..." naming the codec of a record.
inline std::string UnsupportedCodecMessage(const std::vector<std::string>& names, unsigned codec) {
  const std::string name = codec < names.size() ? names[codec] : "codec " + std::to_string(codec);
  return "cannot restore a \"" + name + "\" stream: this build cannot rebuild it";
}

}  // namespace zarnu
