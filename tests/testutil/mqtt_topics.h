// The MQTT topics of the gateway with serial number sn: commands in, replies out.
#pragma once
#include <string>

inline std::string cmd_topic(const std::string& sn) { return "/" + sn + "/server/publish/"; }
inline std::string reply_topic(const std::string& sn) { return "/" + sn + "/client/reciver/"; }
