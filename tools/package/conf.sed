# The packaged configuration is conf.example/ with these lines changed: no made-up
# secret (a package must not ship one secret to every machine), one database connection
# and no metrics or admin module until the operator turns them on; journald's log format at level I.
s/^; Made up when this file was written; run\.sh gives the database user this password\.$/; The password of the database user: set it./
s/^Password = @secret@$/Password = change-me/
s/^Connections = 4$/; Connections = 4/
s/^metrics$/; metrics/
s/^admin$/; admin/
s/^Tokens = ops:sysop:@secret@$/; Tokens = ops:sysop:<token>/
s/^\(; until the next login\.\) Made up when this file was written; keep this file private\.$/\1 Keep this file private./
s/^sysop = @secret@$/; sysop = <password>: set one before anybody may log in to the group/
s/^Level = D$/Level = I/
s/^Timestamps = 1$/Timestamps = 0/
s/^Format = plain$/Format = journald/
