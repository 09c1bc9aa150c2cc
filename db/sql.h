// Asynchronous access to one database: statements run in queue order on one worker thread.
#pragma once

#include "core/module.h"

#define I_SQL "sql"

typedef struct db_res db_res;
typedef char **db_row;

// Runs on the database worker thread. err is 0 or the database's error number; res is
// null for statements without rows or on failure, and valid only during the call.
typedef void (*query_callback)(int err, db_res *res, void *clos);

struct SqlIface {
  InterfaceHead head;
  // 1 once the worker has made its first connection.
  int (*GetStatus)();
  // Any thread; returns at once. "?" takes a text (escaped and quoted), "#" a 32-bit
  // number written unsigned. cb may be null; notifyfail asks for cb on failure too.
  int (*Query)(query_callback cb, void *clos, int notifyfail, const char *fmt, ...);
  int (*GetRowCount)(db_res *res);
  int (*GetFieldCount)(db_res *res);
  db_row (*GetRow)(db_res *res);
  // Null for SQL NULL.
  const char *(*GetField)(db_row row, int fieldnum);
  // Meaningful inside a result function only.
  int (*GetLastInsertId)();
  // 0 without writing when bufsize < 2 * strlen(str) + 1.
  int (*EscapeString)(const char *str, char *buf, int bufsize);
};
