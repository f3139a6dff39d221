// Client logins of the four-channel program: the login database and the expiry of unused logins.
#pragma once
#include <cstdint>

// Opens the login database and loads the built-in logins.
void gloable_username_passwd_init();
// Deletes logins that are not in use (main loop, every 3 minutes).
void check_invalid_username_pwd_route();
