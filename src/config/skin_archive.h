// The skin archive the program carries (its resource ZIPRES 102), as
// start-up hands it over after giving it to the window kit: the install job
// writes some of its images out for a newer installer. The pipeline reaches
// it here, without the kit. None until start-up has handed one over.
#pragma once

#include <memory>

#include "platform/skin_zip.h"

// Thread-safe; a later call replaces the archive (nullptr: none).
void SetSkinArchive(std::shared_ptr<const platform::SkinZip> archive);
std::shared_ptr<const platform::SkinZip> SkinArchive();
