#pragma once
// The home folder of the user the process acts as (its effective user), for the folders the
// launcher keeps per user: the registry store, the key folder, the browser's profile and the
// runtime folder when the session names none.
//
// $HOME when it names an absolute path to a folder that this user owns; else the home the user
// database gives for the effective user. A HOME inherited from another user (su without a login
// shell, a service started with another's environment) is passed over: files of this user must
// not land where that user can move or replace them. Empty when neither gives one (an account
// without a database entry and without its own HOME). Any thread.

#include <string>

std::string KyrUserHome();
