// launcher-news.so: the news view over Qt WebEngine, loaded by the launcher window only when
// a news address is set (src/window/NewsView.h).

#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "window/NewsView.h"

namespace {

// The page: reports navigations and new-window requests to the window and refuses what a news
// page has no business doing.
class NewsPage : public QWebEnginePage {
public:
    NewsPage(QWebEngineProfile* profile, INewsViewEvents* events, QObject* parent)
        : QWebEnginePage(profile, parent), events_(events) {
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                    setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                });
        connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
                [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return events_->NewsBeforeNavigate(url, isMainFrame);
    }

    QWebEnginePage* createWindow(WebWindowType) override {
        events_->NewsNewWindow();
        return nullptr;  // no window is ever opened
    }

    QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override {
        return {};
    }

private:
    INewsViewEvents* events_;
};

class NewsView : public INewsView {
public:
    NewsView(QWidget* parent, INewsViewEvents* events) {
        // Off the record (no storage name): nothing of the page is kept on disk.
        profile_ = new QWebEngineProfile();
        QObject::connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
                         [](QWebEngineDownloadRequest* download) { download->cancel(); });
        page_ = new NewsPage(profile_, events, nullptr);
        view_ = new QWebEngineView(parent);
        QWebEngineSettings* settings = page_->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
        settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
        settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
        view_->setPage(page_);
        view_->setContextMenuPolicy(Qt::NoContextMenu);
        QObject::connect(page_, &QWebEnginePage::loadFinished, view_, [events](bool ok) {
            if (ok) {
                events->NewsDocumentComplete();
            }
        });
        view_->hide();
    }

    // The view goes first, then its page, then the profile the page uses.
    ~NewsView() override {
        delete view_;
        delete page_;
        delete profile_;
    }

    QWidget* Widget() override { return view_; }
    void Navigate(const QUrl& url) override { view_->load(url); }
    QUrl LocationURL() const override { return view_->url(); }

private:
    QWebEngineProfile* profile_ = nullptr;
    NewsPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) INewsView* kit_create_news_view(
    QWidget* parent, INewsViewEvents* events) {
    return new NewsView(parent, events);
}
