// Bus-search and address-maintenance exchange with the MCU.
#pragma once

// 1 while a search or address-maintenance transaction holds the link.
int dali_search_transaction_is_active();
