// The statements of the admin API, queued by the ops layer's admin module through the sql
// module; they live here so that db/ holds every statement of the server.
#pragma once

// A stored user as GET /api/users/<name> shows it. LastSeen is written with NOW(), the
// database's local time, and shown as it is stored.
#define LOAD_USER_SUMMARY "SELECT Name, Squad, LastSeen FROM Users WHERE Name=?"
