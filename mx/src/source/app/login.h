// Client logins of the single-bus program: the short-lived credentials handed out over UDP for
// the built-in broker and the UDP service, and the home-automation logins, kept in
// /udpPrivatePwd.db, with the lookups of the broker and the expiry of unused logins.
#pragma once
#include <sqlite3.h>

#include <cstdint>

// A login is bound to one broker connection. The broker identifies a connection by an id that
// is never reused while the process runs (login_connection_id_next), not by its socket number,
// which the kernel hands to the next client as soon as the old one is closed.
struct mqtt_user_passwd_t {
    char username[64];
    char passwd[128];
    char privatePwd[128];
    uint8_t flag;
    int64_t mqttFd;  // connection id bound to the login, 0 when none
    int sTime;       // minute of the day of the last bind or unbind, 0 when new
    mqtt_user_passwd_t* next;
};

extern sqlite3* passwdSql;

void gloable_username_passwd_init();
int64_t login_connection_id_next();
int insert_username_pwd_db(const mqtt_user_passwd_t* login);
int insert_ha_username_pwd_db(const mqtt_user_passwd_t* login);
int update_username_pwd_db(const mqtt_user_passwd_t* login, uint8_t flag);
void delete_username_pwd_db(int64_t fd, int time);
int find_username_passwd(mqtt_user_passwd_t* login, uint8_t type);
int get_ha_username_passwd(const mqtt_user_passwd_t* login);
// Expiry pass (main loop, every 90 s).
void check_invalid_username_pwd_route();
// The same with an explicit minute of the day (hour * 60 + minute).
void check_invalid_username_pwd_at(int minute_of_day);
