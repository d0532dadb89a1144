// The mount table of this process (/proc/self/mountinfo), read and split into the fields
// that the drive list and the file-system type ask for. The platform layer reads it for
// its flushes too: the session's sources use its functions under their own names.
#pragma once

#include "platform/mounts.h"

namespace session_detail {

using zkplat::MountInfoLine;
using zkplat::ParseMountInfo;
using zkplat::ReadMountInfo;
using zkplat::UnescapeMountField;

}  // namespace session_detail
