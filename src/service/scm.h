// The parts of the service package below its public interface, for its own
// tests: the recovery actions on an open service and the event-log source.
#pragma once

#include <windows.h>

#include "core/error.h"

namespace velmo::service {

// Sets the failure actions of RecoveryActions on `svc` (opened with
// SERVICE_CHANGE_CONFIG and SERVICE_START).
Error setRecovery(SC_HANDLE svc);

// Creates the Application event-log source "VelmoAgent" with its three
// values. Fails without touching anything when the key exists already.
Error registerSource();
// Deletes the source's key; a missing key is success.
Error removeSource();

}  // namespace velmo::service
