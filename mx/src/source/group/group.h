// Group model of the single-bus program (start-up loaders).
#pragma once

void group_db_init();
void group_gloable_init();
