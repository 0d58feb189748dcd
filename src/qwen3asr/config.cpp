#include "qwen3asr/config.h"

namespace brintle::qwen3asr {

Qwen3AudioEncoderConfig audioConfig(ASRModelSize size) {
  Qwen3AudioEncoderConfig c;  // defaults are the small model
  if (size == ASRModelSize::large) {
    c.dModel = 1024;
    c.encoderAttentionHeads = 16;
    c.encoderFFNDim = 4096;
    c.encoderLayers = 24;
    c.outputDim = 2048;
  }
  return c;
}

TextDecoderConfig textConfig(ASRModelSize size, int64_t bits) {
  TextDecoderConfig c;  // defaults are the small model
  if (size == ASRModelSize::large) {
    c.hiddenSize = 2048;
    c.intermediateSize = 6144;
  }
  c.bits = (bits == 5 || bits == 8) ? bits : 4;
  return c;
}

}  // namespace brintle::qwen3asr
