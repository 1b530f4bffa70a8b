// A test as a run of its own: what a run of the installer works out once and
// keeps for its process is forgotten, so that nothing an earlier test of the
// same process (on a machine of its own) left there answers for this one.
// For the suites that link the product's common services.
#pragma once

#include "base/path_walk.h"
#include "base/user_folders.h"
#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "common/probes/env_info.h"
#include "common/probes/graphic_info.h"
#include "common/probes/security_software.h"
#include "common/system/system_info.h"

namespace testsupport {

// The product environment (the next Init composes it again), the holds and
// the list of folders made in the installer's own temporary folder, the folders
// the walks take for the installer's own, the user's folders as the run
// judged them, and the machine's facts the process keeps (the processor's,
// the graphics', the environment report's, the security software's type).
inline void ForgetRunAnswers() {
  MultiInst::Instance().Forget();
  ForgetOwnTemp();
  ClearOwnFolders();
  ForgetUserFolders();
  ForgetSystemFacts();
  ForgetEnvInfoStaticPart();
  GraphicInfoDetector::Forget();
  ForgetSecuritySoftwareType();
}

}  // namespace testsupport
