// Stand-ins for the status reports until they land.
