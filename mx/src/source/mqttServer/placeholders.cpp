// Nothing left to stand in for here; the status routes are in mqtt_server.cpp.
