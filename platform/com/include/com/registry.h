// The registry: the predefined root keys and the Reg* calls the platform's users make.
//
// The whole registry is one JSON file, named by TAVRIMO_REGISTRY, else
// $XDG_DATA_HOME/tavrimo/registry.json, else ~/.local/share/tavrimo/registry.json. Every change
// is one transaction: under a lock shared by all processes the current file is read, changed,
// written to a new file and renamed into place, so a reader or a writer killed half way sees
// either the old or the new registry, never a mix. Many calls are made one transaction with
// BeginRegistryTransaction (below). A file that cannot be parsed is never written over: every
// call then fails with ERROR_REGISTRY_CORRUPT and RegistryProblem() names the file and the
// fault.
//
// A name that is a symbolic link is written through: the file at the end of its links is read
// and replaced, and the link stays a link. The lock is the file NAME.lock beside the name as
// given; nothing else is ever made beside a link's target but the new file that replaces it
// (a target that is no registry is refused as damaged and left, with nothing beside it).
// Writers that name one file by different links take different locks: a commit that finds the
// file replaced under it fails rather than undo the other's change.
//
// Key and value names compare without regard to case, as the platform's do. An open key names
// its path: once that key is deleted, calls on the handle fail with ERROR_KEY_DELETED.
#pragma once

#include <string>
#include <string_view>

#include "win32/basetypes.h"
#include "win32/synch.h"
#include "win32/winerror.h"

struct HKEY__;
using HKEY = HKEY__ *;
using PHKEY = HKEY *;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// Access masks are accepted and not enforced: the file's owner is the only user.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// REG_SZ and REG_EXPAND_SZ data are wide strings with their terminating zero; REG_DWORD is
// four bytes; REG_BINARY any bytes. A null or empty name is the key's default value.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data,
                       DWORD size);
// With data null, only the type and the size are answered. A buffer too small gives
// ERROR_MORE_DATA with the size needed.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Subkeys in the order of their names (case folded). `nameLength` is in characters: on the way
// in the buffer's size, on the way out the name's length without the terminating zero.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, FILETIME *lastWriteTime);
// Deletes the subkey with everything below it; a null subKey empties `key` itself.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Deletes a subkey that has no subkeys of its own.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

namespace tavrimo::com {

// ---- Transactions -----------------------------------------------------------------------
//
// From BeginRegistryTransaction to CommitRegistryTransaction every Reg* call of the calling
// thread works on the registry as it was when the transaction began, with the transaction's
// own changes (a read sees what the transaction wrote), and nothing reaches the file before the
// commit writes all of it at once, by one rename. Until the transaction ends the registry's
// lock is held: no other writer, of this process or another, changes the file in between, and
// every other writer waits for the commit; readers do not wait, and see the file as it was
// until the commit lands. The lock is the kernel's (flock) and goes with its holder, so a
// process that dies half way frees the registry at once and leaves it as it was (a child forked
// meanwhile shares the lock until it ends or runs another program). A thread that ends with its
// transaction open drops it. Other threads' calls are not part of it.
//
// Transactions nest: one begun inside another is a part of it, which its own rollback undoes
// alone and whose commit hands its changes to the outer one; only the outermost commit writes.
//
// Begin waits for another holder of the lock at most RegistryLockWait() milliseconds (then
// ERROR_LOCK_VIOLATION, and RegistryProblem() says so); it fails as a write does when the file
// cannot be read or its folder written. The outermost commit fails with
// ERROR_TRANSACTIONAL_CONFLICT when the file was replaced meanwhile by a writer that did not
// take this lock (one naming the file through another link, or an editor): nothing is written,
// the other's file stays, and the caller may make its changes again in a new transaction. A
// commit that fails ends the transaction as a rollback does. Commit and rollback without a
// transaction give ERROR_TRANSACTION_NOT_ACTIVE.
LSTATUS BeginRegistryTransaction();
LSTATUS CommitRegistryTransaction();
LSTATUS RollbackRegistryTransaction();

// How long a transaction waits for another's lock; 10 seconds unless set.
void SetRegistryLockWait(DWORD milliseconds);
DWORD RegistryLockWait();

// A transaction for a scope: begun on construction, rolled back on destruction unless it was
// committed.
class RegistryTransaction {
public:
  RegistryTransaction() : status_(BeginRegistryTransaction()), open_(status_ == ERROR_SUCCESS) {}
  ~RegistryTransaction() {
    if (open_) RollbackRegistryTransaction();
  }
  RegistryTransaction(const RegistryTransaction &) = delete;
  RegistryTransaction &operator=(const RegistryTransaction &) = delete;

  // What beginning it gave; a transaction that did not begin commits nothing.
  LSTATUS Status() const { return status_; }
  LSTATUS Commit() {
    if (!open_) return status_ != ERROR_SUCCESS ? status_ : ERROR_TRANSACTION_NOT_ACTIVE;
    open_ = false;
    return CommitRegistryTransaction();
  }

private:
  LSTATUS status_;
  bool open_;
};

// ---- Snapshots --------------------------------------------------------------------------
//
// Reads that must agree with each other (a filter and its pins, a class and its server) are
// made in a snapshot: from BeginRegistrySnapshot to EndRegistrySnapshot every read of the
// calling thread sees the file as it was when the snapshot began, whatever writers commit
// meanwhile, so a change of many keys is seen whole or not at all. Inside a transaction the
// reads see the transaction. Writes are not held back by a snapshot, and it does not see them.
// Snapshots nest; only the outermost takes the file.
LSTATUS BeginRegistrySnapshot();
void EndRegistrySnapshot();

class RegistrySnapshot {
public:
  RegistrySnapshot() : status_(BeginRegistrySnapshot()) {}
  ~RegistrySnapshot() {
    if (status_ == ERROR_SUCCESS) EndRegistrySnapshot();
  }
  RegistrySnapshot(const RegistrySnapshot &) = delete;
  RegistrySnapshot &operator=(const RegistrySnapshot &) = delete;
  // A snapshot that could not begin leaves the reads on the file, which fail the same way.
  LSTATUS Status() const { return status_; }

private:
  LSTATUS status_;
};

// ---- The file ---------------------------------------------------------------------------

// The file the registry lives in, as the next call will use it.
std::string RegistryPath();

// Why the registry cannot be used, when it cannot (a damaged or unreadable file, an unwritable
// folder, too many open files, a lock held too long), with the file's path; the cause comes
// first. Empty while it works.
std::string RegistryProblem();

// Reads `text` as the registry reader reads its file; false with the reason when the reader
// would refuse it as damaged.
bool CheckRegistryText(std::string_view text, std::string &damage);

} // namespace tavrimo::com
