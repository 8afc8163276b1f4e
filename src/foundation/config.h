// Configuration: the key=value settings file of both programs, read into memory.
// The entry point owns the one instance (g_config); every other component only reads it.
// Safe for concurrent use: getters may run on any thread while another thread reloads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace Kestrel::Utils {

// The directory of the defaults: the mail server's base directory when the file names none,
// and the home of the default configuration file and log.
inline constexpr char kDefaultBaseDir[] = "/var/Veltra";
// The configuration file that both programs read when they are given no other.
inline const std::string kDefaultConfigPath = std::string(kDefaultBaseDir) + "/kestrel.cfg";

class IConfig {
public:
    virtual ~IConfig() = default;

    // True when server, username and password are all non-empty.
    virtual bool IsValid() const = 0;
    // A non-empty path replaces the stored one; then the file is read again. Keys missing
    // from the file keep their previous values.
    virtual void Reload(const std::string& path) = 0;

    virtual std::string GetServer() const = 0;
    virtual std::string GetUsername() const = 0;
    virtual std::string GetPassword() const = 0;
    virtual std::string GetBaseDir() const = 0;
    virtual std::string GetIndexDir() const = 0;
    virtual std::string GetIndexLog() const = 0;
    virtual std::string GetMethod() const = 0;
    virtual int GetLogLevel() const = 0;
    virtual int GetIndexPeriod() const = 0;
    virtual std::vector<std::string> GetUserList() const = 0;
    virtual std::vector<std::string> GetDomainList() const = 0;
};

// Who named the configuration file. Whoever chooses the file chooses the server osprey logs
// in to, the directory it searches and the log it appends to, and osprey takes its path from
// the environment, which a web server may fill from a client's request header.
enum class ConfigOrigin {
    kAdministrator,  // the command line or the default path
    kEnvironment,    // read only from a file that is root's or this process's user's, that no
                     // other user may write (group- and world-writable refused), not a link
};

class Config : public IConfig {
public:
    // Stores the path and reads the file once. Only a regular file of at most 1 MB is read,
    // and from the environment only one that origin allows: one that cannot be read, or any
    // other file, changes nothing (at construction every setting stays empty, so IsValid() is
    // false; a reload keeps the values it had).
    // A relative basedir is taken relative to the directory of the file, so that both programs
    // read it alike whatever their working directory.
    explicit Config(const std::string& path, ConfigOrigin origin = ConfigOrigin::kAdministrator);

    bool IsValid() const override;
    void Reload(const std::string& path) override;

    std::string GetServer() const override;
    std::string GetUsername() const override;
    std::string GetPassword() const override;
    std::string GetBaseDir() const override;
    std::string GetIndexDir() const override;
    std::string GetIndexLog() const override;
    std::string GetMethod() const override;
    int GetLogLevel() const override;
    int GetIndexPeriod() const override;
    std::vector<std::string> GetUserList() const override;
    std::vector<std::string> GetDomainList() const override;

private:
    // Both run with mutex_ held.
    void Load();
    static void ParseList(std::vector<std::string>& list, const std::string& value);

    // Guards every field below: a reload rewrites them while other threads read.
    mutable std::mutex mutex_;
    const ConfigOrigin origin_;
    std::string path_;
    std::string server_;
    std::string username_;
    std::string password_;
    std::string basedir_;
    std::string indexdir_;
    std::string indexlog_;
    std::string method_;
    int loglevel_ = 0;
    int indexperiod_ = 0;
    std::vector<std::string> userlist_;
    std::vector<std::string> domainlist_;
};

}  // namespace Kestrel::Utils
