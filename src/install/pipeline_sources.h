// Hands GConfig what its set-up reads from the install pipeline: the
// app-info request and the saved continue-install task. Start-up calls it
// before GConfig::Init.
#pragma once

void ConnectPipelineSources();
