// The block-level partial-update state of one copier. Until block-level
// updating is built every copy is a whole copy: the state stays Disabled and
// every step is written.
#pragma once

#include <cstdint>

class TFileCopyClass;
class TCopySink;

struct TPartialUpdateLogic {
  bool Disabled = true;
  bool UsePartial = false;
  bool CreateMD5Data = false;
  bool RemoteMD5Source = false;
  bool WriteThisSlice = true;
  int64_t SlicesWritten = 0;
  int64_t SliceCount = 0;
  int64_t MD5SliceSize = 0;

  void Init(TCopySink* Sink, TFileCopyClass* Copier) { (void)Sink, (void)Copier; }
  void Reset(bool LeftToRight) {
    (void)LeftToRight;
    Disabled = true;
    UsePartial = CreateMD5Data = RemoteMD5Source = false;
    WriteThisSlice = true;
    SlicesWritten = SliceCount = MD5SliceSize = 0;
  }
  void Finalize() {}
};
