// The settings and credential store: the SQLite file "tessel.db" in the
// daemon's working directory.
//
// Row layout (earlier versions wrote the same file; keep columns and values):
//   configs(key text PRIMARY KEY, val text)
//     one row in use, key "settings" (see settings.h).
//   certificates(name text PRIMARY KEY, type text, secret text,
//                created_at datetime, expired_at datetime, description text,
//                username text, permissions text, last_used_at datetime,
//                is_enabled numeric)
//     times: UTC text "2025-10-17 03:21:39.5+00:00" (any offset is read);
//     the zero time is "0001-01-01 00:00:00+00:00";
//     permissions: StringSlice bytes (BLOB), e.g. ["files","write"] or null;
//     is_enabled: 0 or 1.
// Every open creates missing tables and columns, then gives rows of older
// layouts their defaults: enabled, type "certificate".
//
// The file and its -wal/-shm side files are kept at mode 0600: secrets are
// stored in it.
//
// Every call blocks on the database: call it from worker threads, not from
// I/O threads. Safe to call from many threads at once.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/errors/errors.h"
#include "service/tessel/models/records.h"

namespace repo {

using tesselmodels::Certificate;

// The store's own errors; match them with errors::Is(err, *ErrX).
extern const errors::ErrorPtr ErrCertificateNotFound;    // "certificate not found"
extern const errors::ErrorPtr ErrCertificateNotEnabled;  // "certificate not enabled"
extern const errors::ErrorPtr ErrDuplicateCertificate;   // "duplicate certificate"
extern const errors::ErrorPtr ErrCertificateNotUpdated;  // "certificate not updated, no changes made"

// The file name, relative to the working directory.
inline constexpr const char* kDatabaseFile = "tessel.db";

// The store behind the Repository operations (the direct lookups by name
// and description are part of them: the management API must reach any
// credential, not only the 100 of a listing).
class Repo : public tesselmodels::Repository {};

// Opens (creating when absent) the store at path. Returns nullptr and sets
// *err when the file cannot be opened or is not a usable database.
std::unique_ptr<Repo> OpenRepo(const std::string& path, errors::ErrorPtr* err);

// Opens kDatabaseFile; a failure ends the process with
// "failed to connect agentgemel database". Called once per process.
std::unique_ptr<Repo> NewRepo();

// The JSON of a credential as the management API shows it, keys in order
// name, type, createdAt, expiredAt, description, username, permissions,
// lastUsedAt, isEnabled. The secret is never written. Times are RFC 3339 in
// UTC with up to nine fraction digits (zero time 0001-01-01T00:00:00Z); an
// absent permission list is null.
nlohmann::ordered_json CertificateJSON(const Certificate& cert);

}  // namespace repo
