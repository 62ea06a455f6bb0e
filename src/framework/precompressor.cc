/*
 * Keeps the per-codec tables Options, Available and Enabled at one length, indexed by codec, and
 * answers whether a flag is set anywhere in them. SetCodecs sizes and clears them; InitCodecs does
 * so again, then fills them.
 */
#include "framework/precompressor.h"

#include <algorithm>

#include "support/text.h"

namespace zarnu {

void TPrecompressor::SetCodecs(uint8_t codecs) {
  Options.assign(codecs, {});
  Available.assign(codecs, false);
  Enabled.assign(codecs, false);
}

bool TPrecompressor::AnyAvailable() const {
  return std::find(Available.begin(), Available.end(), true) != Available.end();
}

bool TPrecompressor::AnyEnabled() const {
  return std::find(Enabled.begin(), Enabled.end(), true) != Enabled.end();
}

void TPrecompressor::InitCodecs(const std::string& methods,
                                const std::vector<std::vector<uint8_t>>& options,
                                const std::vector<bool>& available) {
  // Codecs() is pure virtual here, so InitCodecs must not run before the derived constructor.
  const std::vector<std::string> names = Codecs();
  SetCodecs(static_cast<uint8_t>(names.size()));
  const std::vector<std::string> asked = SplitText(methods, ',');
  for (size_t i = 0; i < names.size(); ++i) {
    const bool wanted = std::any_of(asked.begin(), asked.end(),
                                    [&](const std::string& a) { return EqualsNoCase(a, names[i]); });
    // Both arguments need an entry for each name; their lengths are not checked.
    Options[i] = options[i];
    Available[i] = available[i];
    Enabled[i] = wanted && available[i];
  }
}

}  // namespace zarnu
