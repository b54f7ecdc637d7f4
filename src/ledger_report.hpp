#pragma once

#include "bank_account.hpp"

#include <ostream>
#include <vector>

// Payments minus withdrawals, added up in the order they were recorded.
double balance(const bank_account& account);

// Every account, one line each, in list order.
void writeAccounts(std::ostream& out, const std::vector<bank_account>& accounts);

// The holders who own more than one account, each once, in ascending byte order of the name.
void printDuplicateHolders(std::ostream& out, const std::vector<bank_account>& accounts);

// Every account's code, holder and balance, in list order.
void printBalances(std::ostream& out, const std::vector<bank_account>& accounts);

// The accounts whose balance is exactly zero, one line each, in list order.
void writeZeroBalanceAccounts(std::ostream& out, const std::vector<bank_account>& accounts);
