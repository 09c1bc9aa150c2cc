# Argon2id logins through the biller beside libsodium's own verification rate; run by
# bench/run.
add_executable(hash_login ${CMAKE_CURRENT_SOURCE_DIR}/hash_login.cpp)
target_link_libraries(hash_login PRIVATE zoneclient ${SODIUM_LIBRARY} Threads::Threads)
