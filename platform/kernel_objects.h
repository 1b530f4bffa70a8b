// Named kernel objects: mutexes, events, semaphores and file mappings with
// Windows names ("Global\...", "Local\..." or bare, the session's), isolated
// per machine root. An object exists while any handle to it is open in any
// process of the machine and vanishes when its last holder exits or dies.
//
// Create reports ERROR_ALREADY_EXISTS through the last error when the name
// existed; Open of a missing name fails with ERROR_FILE_NOT_FOUND. Mutexes are
// owned by a thread, recursive for their owner, released only by their owner
// and abandoned (WAIT_ABANDONED) when the owning process dies. Waits block;
// time-outs are machine milliseconds (scaled by the clock). Handles are
// closed with platform::CloseHandle and waited on with WaitForSingleObject
// (platform/handles.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win_types.h"

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_COMMIT = 0x08000000;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_MAPPED = 0x00040000;
// Waits on more handles than this fail with ERROR_INVALID_PARAMETER.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// The layer's security descriptor: only "DACL present and NULL" matters here
// (every process of the machine may open the object); any other descriptor
// behaves the same, since the machine has one user.
struct SECURITY_DESCRIPTOR {
  BYTE revision = 0;
  bool dacl_present = false;
  void* dacl = nullptr;
  bool dacl_defaulted = false;
};

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress = nullptr;
  void* AllocationBase = nullptr;
  DWORD AllocationProtect = 0;
  WORD PartitionId = 0;
  std::size_t RegionSize = 0;
  DWORD State = 0;
  DWORD Protect = 0;
  DWORD Type = 0;
};

namespace platform {

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, DWORD revision);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, BOOL present, void* dacl, BOOL defaulted);

// Process-wide NULL-DACL security attributes (length 24, not inheritable),
// built once; null when they could not be built.
SECURITY_ATTRIBUTES* GetNullDaclSecurityAttributes();

// `name` may be null for an unnamed object.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const wchar_t* name);
HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, const wchar_t* name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);
// Whether no thread of any process owns the mutex at this moment (the free
// count that NtQueryMutant answers, as a yes or no). A mutex whose owner died
// and that nobody has taken since counts as owned. The look comes after a
// full fence: the caller's writes before it are visible to every thread that
// takes the mutex after it, so "free" means any later owner sees them. False
// for a handle that is not a mutex (last error ERROR_INVALID_HANDLE).
BOOL IsMutexFree(HANDLE mutex);

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEventW(DWORD access, BOOL inherit, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const wchar_t* name);
HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const char* name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, const wchar_t* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);

// Only mappings backed by the paging file (file == INVALID_HANDLE_VALUE).
// A new mapping is zero-filled; an existing one keeps its own size.
HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD size_high,
                          DWORD size_low, const wchar_t* name);
HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD size_high,
                          DWORD size_low, const char* name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, const wchar_t* name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name);
// `bytes` 0 maps the whole object; asking for more than the object holds fails.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, std::size_t bytes);
BOOL UnmapViewOfFile(const void* address);
// For a mapped view: its size rounded up to whole pages.
std::size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, std::size_t length);

// Wait-any over mutexes, events and semaphores of this layer (the lowest
// signalled index wins, WAIT_ABANDONED_0 + i for an abandoned mutex). One
// handle of any kind is waited on as WaitForSingleObject does. Waiting for
// all of several handles fails with ERROR_NOT_SUPPORTED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
// Signals one object (mutex released, semaphore posted, event set) and waits
// on another as one step: a semaphore or event signalled in between is not
// missed. There are no APCs, so `alertable` changes nothing.
DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait, DWORD timeout_ms, BOOL alertable);

BOOL SwitchToThread();

// One live named object of the current machine, for listings.
struct KernelObjectEntry {
  std::string kind;  // "mutex", "event", "semaphore" or "file_mapping"
  std::string name;  // UTF-8, with its namespace: Global\x or Local\x
};

// The machine's live named objects, sorted by name. Objects whose last
// holder is gone are not listed (their leftovers are removed on the way).
std::vector<KernelObjectEntry> ListKernelObjects();

}  // namespace platform
