// Asynchronous access to one database over SQL:Connections connections (default 1).
// Statements of one key run one at a time in the order they were queued; a statement
// without a key waits for everything queued before it and runs before anything queued
// after it. With one connection every statement runs in queue order.
#pragma once

#include "core/module.h"

#define I_SQL "sql"

typedef struct db_res db_res;
typedef char **db_row;

// Runs on the module's one result thread, never on a thread that holds a connection, one
// result function at a time: results of one key arrive in queue order, and the result of
// a statement without a key after every result queued before it. err is 0 or the
// database's error number; res is null for statements without rows or on failure, and
// valid only during the call. Failures left at unload are reported on the unloading
// thread once the result thread has stopped.
typedef void (*query_callback)(int err, db_res *res, void *clos);

// One argument of QueryArgs: text for a "?", number for a "#".
struct SqlArg {
  const char *text;
  int number;
};

struct SqlIface {
  InterfaceHead head;
  // 1 once a worker has made its first connection.
  int (*GetStatus)();
  // Any thread; returns at once. fmt is one statement (with SQL:BatchSize above 1 the
  // connection sends several in one text). "?" takes a text (escaped and quoted), "#" a
  // 32-bit number written unsigned. cb may be null; notifyfail asks for cb on failure too.
  // A statement without a key: it waits for the whole pool (see above).
  int (*Query)(query_callback cb, void *clos, int notifyfail, const char *fmt, ...);
  // The rows of a result handed to a result function; res must not be null. On that call
  // only, like every reader below.
  int (*GetRowCount)(db_res *res);
  // The columns of each row of res; res must not be null.
  int (*GetFieldCount)(db_res *res);
  // The next row, or null after the last; the row is res's and lives as long as res.
  db_row (*GetRow)(db_res *res);
  // Null for SQL NULL.
  const char *(*GetField)(db_row row, int fieldnum);
  // Meaningful inside a result function only.
  int (*GetLastInsertId)();
  // 0 without writing when bufsize < 2 * strlen(str) + 1.
  int (*EscapeString)(const char *str, char *buf, int bufsize);
  // Query with a key: statements whose keys are equal texts keep their order among
  // themselves and run beside those of other keys. A null key is Query. The key is
  // read during the call only.
  int (*QueryKey)(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                  ...);
  // QueryKey with its arguments in args, one for each "?" and "#" of fmt in order; for a
  // statement whose number of rows is known only when it is queued. args is read during
  // the call only.
  int (*QueryArgs)(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                   const SqlArg *args);
  // "host:port" of the node the connections use (the first entry of SQL:HostName until a
  // connection moves on), for operators. Any thread; the text lives while the module
  // is loaded.
  const char *(*HostInUse)();
};
