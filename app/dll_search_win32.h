// Where the window looks for the DLLs it loads while it runs: beside its executable
// and in the system folder, never in its working directory, which holds files
// downloaded from the service.
#pragma once

// Before anything loads a DLL: Qt loads its plugins and probes optional DLLs by
// name, and the default search reaches the working directory.
void restrictDllSearch();
