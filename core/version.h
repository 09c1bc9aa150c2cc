// The server's title and version, shown by the start-up banner and by ?bversion.
#pragma once

inline constexpr char biller_title[] = "Tolvarine Biller";
inline constexpr char biller_version[] = "1.0.0";
