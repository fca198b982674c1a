// Test fixtures shared by every test of the project (target `testsupport`):
//
//   TempDir, FreePort     temp_dir.h       a removed-on-exit directory; a free loopback port
//   ClosedPort            temp_dir.h       a loopback port held so that nothing listens there
//   RedisServer           redis_server.h   real redis-server on 127.0.0.1, no persistence
//   MariaDbServer         mariadb_server.h real mariadbd on 127.0.0.1, SQL helpers
//   TestCA                test_ca.h        CA + "localhost"/127.0.0.1 server certificate, PEM files
//   HttpFake              http_fake.h      loopback HTTP/HTTPS server with canned routes
//   TestRSAKey, VerifyRSA test_keys.h      run-time RSA/EC keys in DER and base64; RSA check
//   ChildProcess          process.h        the server process runner behind the two servers
//
// Servers fail fast and clearly: a missing binary is a FixtureError (or a failed Result from
// Start) naming it, and every wait is bounded (kStartTimeout) and reports the server's log tail.
// Server processes end with the test process even when it crashes. Prefer the per-binary
// SharedRedis() / SharedMariaDb() where tests can share one.
#pragma once

#include "tests/support/http_fake.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_keys.h"
